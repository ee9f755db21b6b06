<?xml version="1.0" encoding="utf-8"?>
<!-- The frame every catalogue page shares: head, top bar with the page links, and the body
     attributes the scripts read (which page, and the state to store in the cookie LUM). The
     page's own part comes from its template in mode "content", for the page's element. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">

  <xsl:template name="frame">
    <xsl:param name="title"/>
    <xsl:param name="page"/>
    <xsl:param name="store" select="false()"/>
    <xsl:param name="first"/>
    <html lang="en">
      <head>
        <meta charset="utf-8"/>
        <meta name="viewport" content="width=device-width, initial-scale=1"/>
        <title><xsl:value-of select="$title"/> · Lumora</title>
        <link rel="stylesheet" href="/common/lum.css"/>
      </head>
      <body data-page="{$page}">
        <xsl:if test="$store">
          <xsl:attribute name="data-store-state"><xsl:value-of select="/*/Cookie"/></xsl:attribute>
        </xsl:if>
        <xsl:if test="string($first) != ''">
          <xsl:attribute name="data-first"><xsl:value-of select="$first"/></xsl:attribute>
        </xsl:if>
        <header class="topbar">
          <a class="brand" href="/lum?c=r">Lumora</a>
          <nav class="nav">
            <xsl:call-template name="nav-link">
              <xsl:with-param name="href">/lum?d=</xsl:with-param>
              <xsl:with-param name="label">Folders</xsl:with-param>
              <xsl:with-param name="active" select="$page = 'browse'"/>
            </xsl:call-template>
            <xsl:call-template name="nav-link">
              <xsl:with-param name="href">/lum?c=s</xsl:with-param>
              <xsl:with-param name="label">Search</xsl:with-param>
              <xsl:with-param name="active" select="$page = 'search'"/>
            </xsl:call-template>
            <xsl:call-template name="nav-link">
              <xsl:with-param name="href">/lum?c=e</xsl:with-param>
              <xsl:with-param name="label">Untagged</xsl:with-param>
              <xsl:with-param name="active" select="$page = 'untagged'"/>
            </xsl:call-template>
            <xsl:call-template name="nav-link">
              <xsl:with-param name="href">/lum?c=v</xsl:with-param>
              <xsl:with-param name="label">View</xsl:with-param>
              <xsl:with-param name="active" select="$page = 'view'"/>
            </xsl:call-template>
            <xsl:call-template name="nav-link">
              <xsl:with-param name="href">/lum?c=c</xsl:with-param>
              <xsl:with-param name="label">Compare</xsl:with-param>
              <xsl:with-param name="active" select="$page = 'compare'"/>
            </xsl:call-template>
            <xsl:call-template name="nav-link">
              <xsl:with-param name="href">/lum?c=t</xsl:with-param>
              <xsl:with-param name="label">Tag</xsl:with-param>
              <xsl:with-param name="active" select="$page = 'tag'"/>
            </xsl:call-template>
            <xsl:call-template name="nav-link">
              <xsl:with-param name="href">/lum?c=u</xsl:with-param>
              <xsl:with-param name="label">Update</xsl:with-param>
              <xsl:with-param name="active" select="$page = 'update'"/>
            </xsl:call-template>
          </nav>
          <span class="owner"><xsl:value-of select="/*/Owner"/></span>
        </header>
        <main>
          <xsl:apply-templates select="." mode="content"/>
        </main>
        <script src="/common/lum.js"></script>
      </body>
    </html>
  </xsl:template>

  <xsl:template name="nav-link">
    <xsl:param name="href"/>
    <xsl:param name="label"/>
    <xsl:param name="active" select="false()"/>
    <a href="{$href}">
      <xsl:if test="$active"><xsl:attribute name="class">active</xsl:attribute></xsl:if>
      <xsl:value-of select="$label"/>
    </a>
  </xsl:template>

  <!-- A thumbnail tile: the image, or a neutral placeholder when it is not there yet; the
       caption is the title when the image has one, else the file name. -->
  <xsl:template name="tile">
    <xsl:param name="href"/>
    <xsl:param name="thumb"/>
    <xsl:param name="name"/>
    <xsl:param name="caption"/>
    <xsl:param name="full"/>
    <a class="tile" href="{$href}" title="{$name}">
      <div class="frame">
        <img src="{$thumb}" alt="" onerror="this.parentNode.classList.add('missing');this.remove()">
          <!-- The first screenful loads at once; the rest as it scrolls into view. -->
          <xsl:if test="position() &gt; 24">
            <xsl:attribute name="loading">lazy</xsl:attribute>
          </xsl:if>
          <xsl:if test="$full != ''">
            <xsl:attribute name="data-full"><xsl:value-of select="$full"/></xsl:attribute>
          </xsl:if>
        </img>
      </div>
      <div class="caption">
        <xsl:choose>
          <xsl:when test="normalize-space($caption) != ''"><xsl:value-of select="$caption"/></xsl:when>
          <xsl:otherwise>
            <xsl:call-template name="last-part">
              <xsl:with-param name="path" select="$name"/>
            </xsl:call-template>
          </xsl:otherwise>
        </xsl:choose>
      </div>
    </a>
  </xsl:template>

  <!-- The last part of a '/' separated path, without its trailing '/'. -->
  <xsl:template name="last-part">
    <xsl:param name="path"/>
    <xsl:variable name="trimmed">
      <xsl:choose>
        <xsl:when test="substring($path, string-length($path)) = '/'">
          <xsl:value-of select="substring($path, 1, string-length($path) - 1)"/>
        </xsl:when>
        <xsl:otherwise><xsl:value-of select="$path"/></xsl:otherwise>
      </xsl:choose>
    </xsl:variable>
    <xsl:choose>
      <xsl:when test="contains($trimmed, '/')">
        <xsl:call-template name="last-part">
          <xsl:with-param name="path" select="substring-after($trimmed, '/')"/>
        </xsl:call-template>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$trimmed"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- "N images", with the cap when the list is cut. -->
  <xsl:template name="counts">
    <xsl:param name="hits"/>
    <xsl:param name="shown"/>
    <p class="summary">
      <xsl:value-of select="$hits"/>
      <xsl:choose>
        <xsl:when test="$hits = 1"> image</xsl:when>
        <xsl:otherwise> images</xsl:otherwise>
      </xsl:choose>
      <xsl:if test="$hits &gt; $shown">, the first <xsl:value-of select="$shown"/> shown</xsl:if>
    </p>
  </xsl:template>

  <!-- The photo the address names is not in the stored selection: it is shown by itself. -->
  <xsl:template name="alone-note">
    <xsl:if test="Alone">
      <p class="note" id="alone">This photo is not among the images of the folder or search
        you opened last, so it is shown by itself.</p>
    </xsl:if>
  </xsl:template>

  <!-- The photo the address names is no longer catalogued: say so, and lead to its folder. -->
  <xsl:template name="missing-note">
    <div class="card notice" id="missing">
      <h1>This photo is not in the catalogue</h1>
      <p><strong class="missing-name"><xsl:value-of select="Missing/@Name"/></strong> is not
        among the catalogued photos: it may have been renamed, moved or deleted since this
        address was made.</p>
      <p class="actions">
        <a class="button primary" id="missing-folder" href="/lum?d={Missing/@FolderLink}">Browse <xsl:choose>
            <xsl:when test="Missing/@Folder != ''"><xsl:value-of select="Missing/@Folder"/></xsl:when>
            <xsl:otherwise>the catalogue</xsl:otherwise>
          </xsl:choose></a>
      </p>
    </div>
  </xsl:template>

  <!-- Links to the record pages of the current selection. -->
  <xsl:template name="selection-actions">
    <div class="actions">
      <a class="button primary" href="/lum?c=v">View</a>
      <a class="button" href="/lum?c=c">Compare</a>
      <a class="button" href="/lum?c=t">Tag</a>
      <a class="button" href="/lum?c=u">Update</a>
    </div>
  </xsl:template>
</xsl:stylesheet>
